// keldrin-open.exe, what the Start-menu entry starts: opens the settings page as "keldrin.exe
// open" does. keldrin.exe is a console program, and starting it from the Start menu would flash a
// console window up; this one is a GUI program that shows no window unless it has to say why the
// page could not be opened.
#include <string>

#include "cli/open_page.h"
#include "platform/windows/win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  keldrin::Error err = keldrin::cli::OpenPage();
  if (!err) return 0;
  std::wstring text = L"Keldrin could not open its settings page.\n\n" +
                      keldrin::platform::win::Widen(err.message());
  MessageBoxW(nullptr, text.c_str(), L"Keldrin", MB_OK | MB_ICONERROR);
  return 1;
}
