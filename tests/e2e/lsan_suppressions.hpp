// Allocations that GTK, WebKitGTK and the libraries under them keep for the life of the
// process (caches, type systems, the session bus) and never free. Included once per
// test program.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libatk\n"
         "leak:libatspi.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libX11.so\n";
}
