// The XML library of the stand-in host (pugixml; see common/XmlTable.h).
#include "common/XmlTable.h"
#include "contract/abi.h"

extern "C" {

void* const* CvnGetXmlApi(void) { return cvnclient::XmlApiTable(); }

}  // extern "C"
