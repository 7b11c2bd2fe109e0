// SPDX-License-Identifier: MIT
#pragma once

#if defined(NUBO_STATIC)
#  define NUBO_API
#elif defined(_WIN32)
#  if defined(NUBO_BUILDING)
#    define NUBO_API __declspec(dllexport)
#  else
#    define NUBO_API __declspec(dllimport)
#  endif
#else
#  define NUBO_API __attribute__((visibility("default")))
#endif
