// Where each subsystem joins start-up: one registration per step.
#pragma once

namespace kez::app {

// Registers every subsystem's start-up step with the bootstrap's hook points.
void WireStartup();

}  // namespace kez::app
