# cmake -DFILE=x.pb.cc -P LazyDescriptors.cmake
#
# A generated x.pb.cc registers its file's descriptor with protobuf's generated pool while the program starts
# (a static AddDescriptorsRunner that parses the whole encoded descriptor). Every command would pay for that,
# though only reflection (descriptors, JSON, text format) needs it, and protobuf's reflection registers a
# file on its own at the first look at one of its descriptors. This drops the runner, so the file is
# registered at that first use instead; serialising and parsing never need it. Nothing in this program looks
# a message type of its own protos up by name.
file(READ "${FILE}" _text)
string(REGEX REPLACE "\nPROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\);"
       "\n// (registered at the first use of a descriptor of this file)" _lazy "${_text}")
if(NOT _lazy STREQUAL _text)
  file(WRITE "${FILE}" "${_lazy}")
endif()
