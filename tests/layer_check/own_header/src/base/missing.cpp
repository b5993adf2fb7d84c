// includes nothing
int missing() { return 0; }
