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

// Opens PageAddress() in the default browser. Returns the browser start's error.
Error OpenPage();

}  // namespace keldrin::cli
