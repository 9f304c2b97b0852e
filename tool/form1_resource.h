// SPDX-License-Identifier: MIT
// The form resource of the tool's one window, TForm1: every control, its place, caption, tab
// order and bound event.
#pragma once

#include "form_description.h"

namespace tokendev::tool {

const ui::FormDescription& Form1Resource();

}  // namespace tokendev::tool
