/*
 * Declares commands() so that service() in the parent folder can call it.
 */
#pragma once
int commands();
