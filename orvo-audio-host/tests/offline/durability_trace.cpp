// The recording sync and move calls, compiled into this program too.
#include "../samples/durability_trace.cpp"
