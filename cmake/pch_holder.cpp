// The unit that the precompiled-header holders (Pch.cmake) are built from; it has nothing of
// its own, the header is what counts.
