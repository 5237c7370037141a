// The source of the test executables' shared precompiled header: the header
// is all there is to it.
