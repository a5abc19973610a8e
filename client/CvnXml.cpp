// The XML library of the stand-in host (pugixml; see client/common/XmlTable.h).
#include "client/common/XmlTable.h"
#include "platform/abi.h"

extern "C" {

void* const* CvnGetXmlApi(void) { return cvnclient::XmlApiTable(); }

}  // extern "C"
