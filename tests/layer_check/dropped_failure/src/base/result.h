/*
 * Declares an empty class template whose ignored return values draw a warning.
 */
#pragma once
template <class T>
class [[nodiscard]] Result {};
