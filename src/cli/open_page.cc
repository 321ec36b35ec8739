/*
 * Settles which address of the settings page may be handed out, and opens it. FindPage looks at
 * who listens on the port before it calls PageAddress, so on that path the token is read only once
 * Keldrin is found there. OpenPage passes the result to the browser.
 */
#include "cli/open_page.h"

#include <fstream>
#include <sstream>

#include "cli/paths.h"
#include "os/desktop.h"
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
    // Browsers keep the part after '#' out of their HTTP requests. An empty file gives a bare
    // "#t=".
    url += "#t=" + token.str();
  }
  return url;
}

PageTarget FindPage() {
  os::PortListener listener = os::FindPortListener(server::kPort);
  switch (listener.kind) {
    case os::PortListener::Kind::kKeldrin:
      return {PageAddress(), Error()};
    case os::PortListener::Kind::kNobody:
      return {PageRoot(),
              Error("Keldrin is not running, so its settings page cannot open: restart the PC, "
                    "or install Keldrin again as administrator (`keldrin install`); `keldrin run` "
                    "from a console as administrator serves the page too")};
    case os::PortListener::Kind::kOther:
      break;
  }
  return {"", Error("another program, " + listener.name + ", listens on Keldrin's port " +
                    std::to_string(server::kPort) +
                    ", so the settings page's address and its key are not handed out: close that "
                    "program or restart the PC, then try again")};
}

Error OpenPage() {
  PageTarget page = FindPage();
  // Tested before the address: with nobody listening, page.address still holds PageRoot(), and a
  // dead page would open.
  if (page.refusal) return page.refusal;
  return os::OpenURL(page.address);
}

}  // namespace keldrin::cli
