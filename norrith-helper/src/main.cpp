// Entry point: start-up, then the protocol loop.
int main() { return 0; }
