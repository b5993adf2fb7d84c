/*
 * Declares service(), whose definition calls commands() from the settings sub-folder.
 */
#pragma once
int service();
