// A program with the build version and update key sections, as the client
// service has them, for the tests that stamp and sign program files.
int main() { return 0; }
