#pragma once
// Log calls of the cache-node client library: its lines carry no source-location column and
// its debug lines do not wait for the logger's debug switch; a failing log call never
// reaches the library.
#include "common/logger/logger.h"

#define CACHENODE_LOG(level, ...) ::halvo::Logger::Instance().LogWithoutLocation(::halvo::LogLevel::level, __VA_ARGS__)
#define CACHENODE_LOG_DEBUG(...) CACHENODE_LOG(debug, __VA_ARGS__)
#define CACHENODE_LOG_INFO(...) CACHENODE_LOG(info, __VA_ARGS__)
#define CACHENODE_LOG_WARN(...) CACHENODE_LOG(warning, __VA_ARGS__)
#define CACHENODE_LOG_ERROR(...) CACHENODE_LOG(error, __VA_ARGS__)
