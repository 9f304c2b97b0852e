// SPDX-License-Identifier: MIT
#include "form1_resource.h"

#include <array>
#include <string_view>

namespace tokendev::tool {
namespace {

using ui::ControlKind;
using ui::Event;
using ui::kNoTabOrder;

// Left/Top of Button17 are inside GroupBox3, the others inside the form's client area; the form's
// Width/Height are its outer size. Pixels at 96 dpi.
constexpr std::array<ui::ControlDescription, 4> kControls = {{
    // name, class, kind, parent, left, top, width, height, caption, tab order, event, handler
    {"Form1", "TForm1", ControlKind::Form, "", 878, 216, 589, 182, "初始化工具", kNoTabOrder,
     Event::OnCreate, "FormCreate"},
    {"GroupBox3", "TGroupBox", ControlKind::GroupBox, "Form1", 16, 16, 537, 81, "初始化", 0,
     Event::None, ""},
    {"Button17", "TButton", ControlKind::Button, "GroupBox3", 152, 16, 193, 49, "初始化加密锁", 0,
     Event::OnClick, "Button17Click"},
    {"Button1", "TButton", ControlKind::Button, "Form1", 224, 104, 97, 33, "检查锁的版本", 1,
     Event::OnClick, "Button1Click"},
}};

// The form's font, "宋体" at 12 px, drawn on Windows from its bitmaps in solid black. Where no
// SimSun is installed, the faces that come closest to that at 12 px stand in, crispest first:
// WenQuanYi Micro Hei and Noto Sans CJK SC draw black strokes there, where the Song faces
// (AR PL UMing, Noto Serif CJK) come out grey (docs/fonts.md has the comparison).
constexpr std::array<std::string_view, 8> kFontFamilies = {
    "SimSun",           "宋体",           "NSimSun",           "WenQuanYi Micro Hei",
    "Noto Sans CJK SC", "AR PL UMing CN", "Noto Serif CJK SC", "WenQuanYi Zen Hei",
};

constexpr ui::FormDescription kForm1{
    .controls = kControls,
    .font = {.families = kFontFamilies, .pixelHeight = 12},
    .placement = ui::Placement::ScreenCenter,
};

}  // namespace

const ui::FormDescription& Form1Resource() {
    return kForm1;
}

}  // namespace tokendev::tool
