// Opening the settings page: shared by the command line ("open", and a start without a command)
// and by the Start-menu launcher, so that both hand the browser the same address.
#pragma once

#include <string>

#include "base/error.h"

namespace keldrin::cli {

// http://127.0.0.1:47123/, the page's address without its token.
std::string PageRoot();

// PageRoot() with "#t=" and the page token that the running service wrote last;
// without the fragment when there is no token file (the page then asks to be opened again).
std::string PageAddress();

// The address to hand out, and why not more. The token goes only to Keldrin: with the listener
// on the page's port found to be the Keldrin service, PageAddress(); with nothing listening,
// PageRoot() and an error saying that Keldrin is not running and how to start it; with another
// program there, no address and an error naming it (it would get the token with the address).
struct PageTarget {
  std::string address;
  Error refusal;
};
PageTarget FindPage();

// Opens FindPage()'s address in the default browser. Returns its refusal, or the browser
// start's error.
Error OpenPage();

}  // namespace keldrin::cli
