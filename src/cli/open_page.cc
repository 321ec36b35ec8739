#include "cli/open_page.h"

#include <fstream>
#include <sstream>

#include "cli/paths.h"
#include "os/service.h"
#include "server/handler.h"

namespace keldrin::cli {

std::string PageRoot() { return "http://127.0.0.1:" + std::to_string(server::kPort) + "/"; }

std::string PageAddress() {
  std::string url = PageRoot();
  // Read at every start: the service writes a new token whenever it starts, so an address kept
  // from before a restart no longer works.
  std::ifstream in(tokenPath(), std::ios::binary);
  if (in) {
    std::stringstream token;
    token << in.rdbuf();
    url += "#t=" + token.str();
  }
  return url;
}

Error OpenPage() { return os::OpenURL(PageAddress()); }

}  // namespace keldrin::cli
