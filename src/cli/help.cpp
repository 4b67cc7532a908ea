/*
 * Customises the CLI11 help formatter. Group headings go through the label table filled in the
 * constructor. Each method looks up the Page stored by set() for the command being printed, and
 * falls back to the stock CLI11 output when there is no page or the needed Page field is empty.
 * make_usage builds the command path from the parent chain. make_subcommands groups named
 * subcommands by group in first-seen order and sorts each group by name.
 */
#include "cli/help.h"

#include <algorithm>

namespace durev::cli {

// Maps CLI11's default group headings to their Portuguese forms; make_group and make_subcommands
// read them back through get_label.
Help::Help() {
  label("Options", "Opções");
  label("Positionals", "Argumentos");
  label("Subcommands", "Comandos");
}

std::string Help::make_group(std::string group, bool isPositional, std::vector<const CLI::Option*> opts) const {
  return CLI::Formatter::make_group(get_label(group), isPositional, std::move(opts));
}

std::string Help::make_description(const CLI::App* app) const {
  auto it = pages_.find(app);
  // A non-empty longer text replaces the base description entirely and gets its own trailing blank
  // line.
  if (it != pages_.end() && !it->second.longer.empty()) return it->second.longer + "\n\n";
  // The base text may end with no newline, one or two; the next step makes it end in exactly one
  // blank line, e.g. "abc" and "abc\n" both become "abc\n\n".
  std::string d = CLI::Formatter::make_description(app);
  // One blank line between the text and the usage, as on the long pages.
  if (!d.empty() && !d.ends_with("\n\n")) d += d.ends_with('\n') ? "\n" : "\n\n";
  return d;
}

std::string Help::make_usage(const CLI::App* app, std::string name) const {
  auto it = pages_.find(app);
  if (it == pages_.end()) return CLI::Formatter::make_usage(app, std::move(name));
  std::string path;
  // Prepends each ancestor's name and a space, nearest first, so "install" under "service" under
  // the root gives "durev-iziru service " before the use text.
  for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) path.insert(0, " ").insert(0, a->get_name());
  std::string out = "Uso:\n  " + path + it->second.use;
  // Any subcommand, grouped or not, adds the [comando] hint, since the empty filter returns all of
  // them.
  if (!app->get_subcommands({}).empty()) out += " [comando]";
  out += " [opções]\n";
  return out;
}

std::string Help::make_footer(const CLI::App* app) const {
  auto it = pages_.find(app);
  if (it != pages_.end() && !it->second.examples.empty()) return "Exemplos:\n" + it->second.examples + "\n";
  return CLI::Formatter::make_footer(app);
}

std::string Help::make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const {
  std::vector<std::string> groups;
  for (const CLI::App* sub : app->get_subcommands({})) {
    // Unnamed subcommands and those with an empty group, which CLI11 treats as hidden, are
    // skipped; groups keep first-seen order, and only names within a group are sorted.
    if (sub->get_name().empty() || sub->get_group().empty()) continue;
    if (std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) groups.push_back(sub->get_group());
  }
  std::string out;
  for (const auto& group : groups) {
    auto subs = app->get_subcommands(
        [&group](const CLI::App* sub) { return !sub->get_name().empty() && sub->get_group() == group; });
    std::sort(subs.begin(), subs.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    out += "\n" + get_label(group) + ":\n";
    for (const CLI::App* sub : subs) {
      // All mode prints each subcommand's full help in Sub mode; otherwise the base one-line
      // entry.
      out += mode == CLI::AppFormatMode::All ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                                             : make_subcommand(sub);
    }
  }
  return out;
}

}  // namespace durev::cli
