// SPDX-License-Identifier: MIT
// The platform-neutral description of a form and its controls: what a form resource holds. A
// backend builds its native window from this and nothing else, so every form is described in
// exactly one place.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace tokendev::ui {

enum class ControlKind { Form, GroupBox, Button };

// The one event a row of the resource may bind.
enum class Event { None, OnCreate, OnClick };

inline constexpr int kNoTabOrder = -1;

// One row of a form resource. Geometry is in pixels at 96 pixels per inch. Left and Top of a
// control are measured inside its parent's client area; the form's own Width and Height are the
// window's outer size, frame included.
struct ControlDescription {
    std::string_view name;       // component name, e.g. "Button17"
    std::string_view className;  // e.g. "TButton"
    ControlKind kind;
    std::string_view parent;  // empty for the form itself
    int left;
    int top;
    int width;
    int height;
    std::string_view caption;  // UTF-8
    int tabOrder;              // position among the parent's controls; kNoTabOrder for the form
    Event event;
    std::string_view handler;  // the bound handler's name; empty when event is None

    bool operator==(const ControlDescription&) const = default;
};

struct FontDescription {
    std::span<const std::string_view> families;  // tried in this order, UTF-8
    int pixelHeight;                             // character height, internal leading excluded
};

enum class Placement {
    Designed,      // at the stored Left and Top
    ScreenCenter,  // centred on the screen when shown; the stored Left and Top give way
};

struct FormDescription {
    // The form first, then its controls, each after its parent.
    std::span<const ControlDescription> controls;
    FontDescription font;
    Placement placement;

    const ControlDescription& Form() const { return controls.front(); }
    // The row of that name, or nullptr.
    const ControlDescription* Find(std::string_view name) const;
    // The controls whose parent is name, in tab order.
    std::vector<const ControlDescription*> Children(std::string_view name) const;
    // The controls that take the keyboard focus (buttons), in the order Tab visits them: the
    // form's controls by tab order, each container's controls in place of the container.
    std::vector<const ControlDescription*> TabSequence() const;
};

}  // namespace tokendev::ui
