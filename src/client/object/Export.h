/*
 * Gives TARVO_API its meaning: DLL export or import on Windows, default visibility elsewhere.
 */
#pragma once

#if defined(_WIN32)
#  if defined(TARVO_BUILDING)
#    define TARVO_API __declspec(dllexport)
#  else
#    define TARVO_API __declspec(dllimport)
#  endif
#else
#  define TARVO_API __attribute__((visibility("default")))
#endif
