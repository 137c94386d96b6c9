harbolite_fuzz(multipart_fuzz SOURCES src/http/multipart.cpp src/http/media_type.cpp src/core/text.cpp)
