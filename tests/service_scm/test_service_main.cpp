// A stand-in for the agent under the Windows service manager: it runs until
// it is stopped, or fails at once when a file "fail" lies beside it. It
// leaves "started" beside itself with whether it saw a service start.

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "service/service.h"

int main(int /*argc*/, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute(fs::path(argv[0])).parent_path();
  std::ofstream(dir / "started", std::ios::app | std::ios::binary)
      << (durev::service::IsWindowsService() ? "service\n" : "console\n");
  durev::Error err = durev::service::RunAsService([&](const durev::Context& ctx) -> durev::Error {
    if (fs::exists(dir / "fail")) return durev::Error::New("falha pedida pelo teste");
    ctx.wait();
    return ctx.err();
  });
  if (err) {
    std::ofstream(dir / "dispatcher-error") << err.text() << "\n";
    return 1;
  }
  return 0;
}
