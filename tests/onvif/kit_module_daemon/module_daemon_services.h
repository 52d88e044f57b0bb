/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Input of soapcpp2 (C++ mode): a daemon whose interface declares the ONVIF types itself,
   as one generated from the ONVIF descriptions with wsdl2h does (classes, std::string,
   std::vector), among them tt:Config, tt:ItemList and tan:Capabilities laid out unlike
   the analytics kit's. It does not import the kit's interface: it takes the kit as a
   module of its own. Its one operation is the device service's GetDeviceInformation. */
/* clang-format off */
#import "wsse.h"
#import "stlvector.h"

//gsoap tt   schema namespace:     http://www.onvif.org/ver10/schema
//gsoap tt   schema elementForm:   qualified
//gsoap tt   schema attributeForm: unqualified
//gsoap tan  schema namespace:     http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan  schema elementForm:   qualified
//gsoap tan  schema attributeForm: unqualified
//gsoap tds  service name:         DeviceBinding
//gsoap tds  service type:         Device
//gsoap tds  service style:        document
//gsoap tds  service encoding:     literal
//gsoap tds  service namespace:    http://www.onvif.org/ver10/device/wsdl
//gsoap tds  schema namespace:     http://www.onvif.org/ver10/device/wsdl
//gsoap tds  schema elementForm:   qualified
//gsoap tds  schema attributeForm: unqualified

typedef std::string tt__ReferenceToken;
class _tt__ItemList_SimpleItem {
  @std::string Name 1;
  @std::string Value 1;
};
class tt__ItemList {
  std::vector<_tt__ItemList_SimpleItem> SimpleItem 0;
};
class tt__Config {
  tt__ItemList *Parameters 1;
  @std::string Name 1;
  @_QName Type 1;
};
class tan__Capabilities {
  @bool *RuleSupport 0;
};
class _tds__GetDeviceInformation { };
class _tds__GetDeviceInformationResponse {
  std::string Manufacturer 1;
  std::string Model 1;
  std::string FirmwareVersion 1;
  std::string SerialNumber 1;
  std::string HardwareId 1;
};

//gsoap tds service method-action: GetDeviceInformation http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation
int __tds__GetDeviceInformation(_tds__GetDeviceInformation *tds__GetDeviceInformation, _tds__GetDeviceInformationResponse &tds__GetDeviceInformationResponse);
/* clang-format on */
