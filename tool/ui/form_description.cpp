// SPDX-License-Identifier: MIT
#include "form_description.h"

#include <algorithm>

namespace tokendev::ui {

const ControlDescription* FormDescription::Find(std::string_view name) const {
    const auto found = std::find_if(controls.begin(), controls.end(),
                                    [&](const ControlDescription& c) { return c.name == name; });
    // With duplicate names the first row wins.
    return found == controls.end() ? nullptr : &*found;
}

std::vector<const ControlDescription*> FormDescription::Children(std::string_view name) const {
    std::vector<const ControlDescription*> children;
    for (const auto& control : controls) {
        // The non-empty test keeps the form's own row, whose parent is empty, out of Children("").
        if (!control.parent.empty() && control.parent == name)
            children.push_back(&control);
    }
    // Stable, so controls that share a tab order keep their resource order.
    std::stable_sort(children.begin(), children.end(),
                     [](const auto* a, const auto* b) { return a->tabOrder < b->tabOrder; });
    return children;
}

namespace {

void AppendTabStops(const FormDescription& form, std::string_view parent,
                    std::vector<const ControlDescription*>& sequence) {
    // Depth-first: a container adds nothing itself, but its buttons take its place; for Form1,
    // GroupBox3 (tab order 0) yields Button17 before Button1 (1).
    for (const auto* child : form.Children(parent)) {
        if (child->kind == ControlKind::Button)
            sequence.push_back(child);
        AppendTabStops(form, child->name, sequence);
    }
}

}  // namespace

std::vector<const ControlDescription*> FormDescription::TabSequence() const {
    std::vector<const ControlDescription*> sequence;
    // Starts from the form row's name, so only controls reachable through parent links appear.
    AppendTabStops(*this, Form().name, sequence);
    return sequence;
}

}  // namespace tokendev::ui
