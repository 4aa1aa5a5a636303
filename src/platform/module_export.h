// How a module declares its one C function, the only name it shows to the program that loads it
// (module.h). Included by the modules themselves.
#pragma once

#if defined(_WIN32)
#define QUARVEL_MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define QUARVEL_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif
