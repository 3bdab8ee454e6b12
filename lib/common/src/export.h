// Marks what an application that links libvelto_remote may name: every
// public class and free function carries it. The library is built with
// hidden visibility, so everything unmarked stays inside it.
#pragma once

#if defined(__GNUC__)
#define VELTO_REMOTE_EXPORT __attribute__((visibility("default")))
#else
#define VELTO_REMOTE_EXPORT
#endif
