// Entry point of halvard-server (being written).
int main() { return 0; }
