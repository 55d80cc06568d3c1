// Kestrune: the per-user mail process.
#include "app/main_entry.h"

int main(int argc, char** argv) { return kez::app::Main(argc, argv); }
