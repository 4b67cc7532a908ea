#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace durev::cli {

// Help pages in Portuguese: per command a use line, a long text shown on the
// command's own page, and examples at the end. Set on the root, it is
// inherited by every command added after it.
class Help final : public CLI::Formatter {
 public:
  struct Page {
    std::string use;     // "http [url]"
    std::string longer;  // shown instead of the short help on the command's own page
    std::string examples;
  };
  Help();
  void set(const CLI::App* app, Page page) { pages_[app] = std::move(page); }

  std::string make_group(std::string group, bool isPositional, std::vector<const CLI::Option*> opts) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_footer(const CLI::App* app) const override;
  // Commands are added in a fixed order; the help lists them by name.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;

 private:
  std::map<const CLI::App*, Page> pages_;
};

}  // namespace durev::cli
