harbolite_fuzz(multipart_fuzz SOURCES src/server/http/multipart.cpp)
