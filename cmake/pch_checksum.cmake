# Writes the checksum of a precompiled header next to it (<gch>.sum), for the
# compiler cache to hash instead of the header itself. Only the digest goes in
# the file, no path, so every clone writes the same file for the same header.
#   cmake -DGCH=<path of the .gch> -P pch_checksum.cmake
file(SHA256 "${GCH}" digest)
file(WRITE "${GCH}.sum" "${digest}\n")
