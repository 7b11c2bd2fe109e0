/*
 * Marks classes as exported when building the library, imported when using it.
 */
#pragma once

#if defined(_WIN32)
#  if defined(NUBO_BUILDING)
#    define NUBO_API __declspec(dllexport)
#  else
#    define NUBO_API __declspec(dllimport)
#  endif
#else
#  define NUBO_API __attribute__((visibility("default")))
#endif
