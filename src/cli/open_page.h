// Opening the settings page: shared by the command line ("open", and a start without a command)
// and by the Start-menu launcher, so that both hand the browser the same address.
#pragma once

#include "base/error.h"

namespace keldrin::cli {

// Opens http://127.0.0.1:47123/ in the default browser, with "#t=" and the page token that the
// running service wrote last; without the fragment when there is no token file (the page then
// asks to be opened again). Returns the browser start's error.
Error OpenPage();

}  // namespace keldrin::cli
