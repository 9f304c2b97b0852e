// SPDX-License-Identifier: MIT
#include "help_format.h"

#include <vector>

namespace tokenctl {

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    std::string footer = CLI::Formatter::make_footer(app);
    if (app->get_parent() == nullptr) {
        return footer;
    }
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) {
        root = root->get_parent();
    }
    // The root's own options, without --help and --version, which belong to it alone.
    std::vector<const CLI::Option*> shared = root->get_options([root](const CLI::Option* option) {
        return option != root->get_help_ptr() && option != root->get_help_all_ptr() &&
               option != root->get_version_ptr() && !option->get_group().empty();
    });
    if (shared.empty()) {
        return footer;
    }
    return make_group("Options of every command (before or after it)", false, shared) + footer;
}

}  // namespace tokenctl
