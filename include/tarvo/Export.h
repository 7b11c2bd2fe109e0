// SPDX-License-Identifier: MIT
#pragma once

#if defined(TARVO_STATIC)
#  define TARVO_API
#elif defined(_WIN32)
#  if defined(TARVO_BUILDING)
#    define TARVO_API __declspec(dllexport)
#  else
#    define TARVO_API __declspec(dllimport)
#  endif
#else
#  define TARVO_API __attribute__((visibility("default")))
#endif

// Internals that must stay out of the export table even where a build makes
// everything visible. On Windows nothing is exported unless marked.
#if defined(_WIN32)
#  define TARVO_HIDDEN
#else
#  define TARVO_HIDDEN __attribute__((visibility("hidden")))
#endif
