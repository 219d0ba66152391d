// Holds no code: its target compiles the test programs' precompiled headers
// with the test programs' own flags, and they reuse them.
