// A counter of the database layer's writes, for caches of what was read.
#pragma once
#include <cstdint>

namespace kez::db {

// Changes after every statement run through Exec (every write of this layer goes through it),
// after a query that may have written, and when another file is opened or the layer is reset.
// A cache of something read from the database is good only while this stays the same; read it
// before the read whose result is kept. Writes by other processes are not seen here.
uint64_t WriteGeneration();

}  // namespace kez::db
