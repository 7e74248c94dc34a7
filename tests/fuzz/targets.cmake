# The fuzz targets, <name>:<library it exercises>: tests/fuzz/<name>_fuzzer.cpp
# with its corpus in tests/fuzz/corpus/<name>/. Shared by the libFuzzer build
# and the corpus replay that every test run does.
set(TARNWICK_FUZZERS
  read_value:tarnwick_protocol
  load_packet:tarnwick_protocol
  handle_block:tarnwick_class_registry
  unpack_payload:tarnwick_receiver
  zlib_stream_scan:tarnwick_receiver
  inflate_path:tarnwick_receiver
  plain_stream:tarnwick_receiver
  read_block:tarnwick_transport
  parse_integer:tarnwick_receiver)
