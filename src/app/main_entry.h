// The program's main entry: bootstrap, servers, and the wait for Quit.
#pragma once

namespace kez::app {
int Main(int argc, char** argv);
}
