// Garbage collector.
//
// Placeholder until the mark-and-sweep collector lands: collecting frees
// nothing, so every object stays live.
#include "vm.h"

void VM::collect_garbage(size_t /*creating*/) {}
