/*
 * Defines x() inline, so several sources may include it.
 */
#pragma once
inline int x() { return 1; }
