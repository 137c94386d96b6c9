harbolite_fuzz(multipart_fuzz SOURCES src/server/http/multipart.cpp src/server/http/media_type.cpp src/core/text.cpp)
