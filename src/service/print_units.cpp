// Build tool: writes the systemd units for an executable path into a folder.
#include <fstream>
#include <iostream>

#include "service/service.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "uso: durev_print_units <executável instalado> <pasta de dados> <pasta de saída>\n";
    return 2;
  }
  durev::service::Settings s = durev::service::DefaultSettings();
  s.dataDir = argv[2];
  // The package targets Debian 12's systemd.
  for (const auto& [name, text] : durev::service::Manager(s).Units(argv[1], 252)) {
    std::ofstream out(std::string(argv[3]) + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "não gravou " << name << "\n";
      return 1;
    }
  }
  return 0;
}
