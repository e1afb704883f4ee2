#pragma once
// Log calls of the cache-node client library. Its lines go to the process-wide logger at
// four severities; a failing log call never reaches the library.
#include "common/logger/logger.h"

#define CACHENODE_LOG_DEBUG(...) HALVO_LOG_DEBUG(__VA_ARGS__)
#define CACHENODE_LOG_INFO(...) HALVO_LOG_INFO(__VA_ARGS__)
#define CACHENODE_LOG_WARN(...) HALVO_LOG_WARN(__VA_ARGS__)
#define CACHENODE_LOG_ERROR(...) HALVO_LOG_ERROR(__VA_ARGS__)
