#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's own Python, where python3-xmlschema is installed.
"""Checks the ONVIF stand-in's answers against the ONVIF service descriptions.

    check_answers.py WSDL_DIR WORK_DIR ANSWER...

Each ANSWER is a file holding a SOAP envelope; the element inside its Body is validated
against the types of the service it belongs to (analytics.wsdl, devicemgmt.wsdl or
media.wsdl, by its namespace) and the schemas they import, all read from WSDL_DIR (every
schemaLocation is the file of the same base name there, nothing is fetched), and every
QName in its values (Type and RuleType attributes, description Names, topics) must have
its prefix declared in scope, a type of the schema namespaces one that the schemas define.
It writes SERVICE-types.xsd and schema-namespace.xsd into WORK_DIR. Exits 77 when
python3-xmlschema is missing, 1 when an answer is not valid.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

try:
    import xmlschema
except ImportError:
    sys.exit(77)

wsdl_dir, work_dir, answers = sys.argv[1], sys.argv[2], sys.argv[3:]
TT = 'http://www.onvif.org/ver10/schema'
# The service whose description holds an answer's element, by the element's namespace.
SERVICES = {
    'http://www.onvif.org/ver20/analytics/wsdl': 'analytics',
    'http://www.onvif.org/ver10/device/wsdl': 'devicemgmt',
    'http://www.onvif.org/ver10/media/wsdl': 'media',
}

# The types import two files of the schema namespace, and a validator takes one import per
# namespace: one file of ours includes both, and the types import that.
wrapper = os.path.join(work_dir, 'schema-namespace.xsd')
with open(wrapper, 'w', encoding='utf-8') as f:
    f.write('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="%s" '
            'elementFormDefault="qualified"><xs:include schemaLocation="%s"/>'
            '<xs:include schemaLocation="%s"/></xs:schema>' %
            (TT, os.path.join(wsdl_dir, 'onvif.xsd'), os.path.join(wsdl_dir, 'metadatastream.xsd')))

# Every import and include by base name from the folder.
locations = []
for name in os.listdir(wsdl_dir):
    path = os.path.join(wsdl_dir, name)
    # The services' descriptions lie beside the schemas: they are WSDL, not schemas.
    if not os.path.isfile(path) or name.endswith('.wsdl'):
        continue
    try:
        target = ET.parse(path).getroot().get('targetNamespace')
    except ET.ParseError:
        continue
    if target and target != TT:
        locations.append((target, path))
locations.append((TT, wrapper))


def service_schema(service):
    """The schema of one service's types, as its WSDL declares them."""
    wsdl = open(os.path.join(wsdl_dir, service + '.wsdl'), encoding='utf-8').read()
    # The types' schema, with the declarations of the WSDL's root that its QNames use.
    root_tag = re.search(r'<wsdl:definitions([^>]*)>', wsdl).group(1)
    declarations = ' '.join(re.findall(r'xmlns:\w+="[^"]*"', root_tag))
    types = wsdl[wsdl.index('<xs:schema'):wsdl.index('</xs:schema>') + len('</xs:schema>')]
    schema_tag = re.match(r'<xs:schema[^>]*>', types).group(0)
    declarations = ' '.join(d for d in declarations.split()
                            if d.split('=')[0] + '=' not in schema_tag)
    types = types.replace('<xs:schema', '<xs:schema ' + declarations, 1)
    types = re.sub(r'schemaLocation="[^"]*/([^"/]+)"',
                   lambda m: 'schemaLocation="%s"' % os.path.join(wsdl_dir, m.group(1)), types)
    tt_imports = re.findall(r'<xs:import namespace="%s"[^>]*/>' % re.escape(TT), types)
    types = types.replace(tt_imports[0],
                          '<xs:import namespace="%s" schemaLocation="%s"/>' % (TT, wrapper), 1)
    for extra in tt_imports[1:]:
        types = types.replace(extra, '', 1)
    types_file = os.path.join(work_dir, service + '-types.xsd')
    with open(types_file, 'w', encoding='utf-8') as f:
        f.write(types)
    # The ONVIF schemas let a wildcard compete with named elements, which XSD 1.1 settles
    # (the named element wins) and a strict XSD 1.0 validator refuses.
    return xmlschema.XMLSchema11(types_file, locations=locations, allow='local', defuse='always')


schemas = {}


def types_schema():
    """The analytics service's schema, which holds every type of the schema namespaces."""
    if 'analytics' not in schemas:
        schemas['analytics'] = service_schema('analytics')
    return schemas['analytics']
XS = 'http://www.w3.org/2001/XMLSchema'
# Where a QName stands in an answer's values: the prefix must be declared in scope there,
# and a type of the schema namespaces must be one the schemas define.
QNAME_ATTRIBUTES = {'Type', 'RuleType'}
QNAME_NAMES = {'RuleDescription', 'AnalyticsModuleDescription'}  # their Name
QNAME_TEXTS = {'ParentTopic', 'RuleType', 'Type'}  # a topic: each step's prefix


def local(tag):
    return tag.rsplit('}', 1)[-1]


def qname_faults(answer):
    """The QNames in values of `answer` whose prefix nothing in scope declares."""
    faults = []
    scopes = [{'xml': 'http://www.w3.org/XML/1998/namespace'}]
    pending = {}

    def check(where, value, scope, is_type):
        for step in value.split('/'):
            prefix, colon, name = step.strip().partition(':')
            if not colon:
                continue
            ns = scope.get(prefix)
            if ns is None:
                faults.append('%s: prefix %s of %s is not declared' % (where, prefix, value))
            elif is_type and ns in (TT, XS) and '{%s}%s' % (ns, name) not in types_schema().maps.types:
                faults.append('%s: no schema type %s' % (where, value))

    for event, item in ET.iterparse(answer, events=['start-ns', 'start', 'end']):
        if event == 'start-ns':
            pending[item[0]] = item[1]
        elif event == 'start':
            scope = dict(scopes[-1])
            scope.update(pending)
            pending = {}
            scopes.append(scope)
            name = local(item.tag)
            for attribute, value in item.attrib.items():
                if attribute in QNAME_ATTRIBUTES or (attribute == 'Name' and name in QNAME_NAMES):
                    check('%s/@%s' % (name, attribute), value, scope,
                          attribute == 'Type' and name.endswith('ItemDescription'))
        else:
            if local(item.tag) in QNAME_TEXTS and item.text and not len(item):
                check(local(item.tag), item.text, scopes[-1], False)
            scopes.pop()
    return faults


failed = 0
for answer in answers:
    faults = qname_faults(answer)
    if faults:
        failed += 1
        print('%s: %s' % (answer, '; '.join(faults)))
        continue
    # The envelope's declarations resolve QNames in attribute values (Type="tt:...").
    namespaces = dict(ns for _, ns in ET.iterparse(answer, events=['start-ns']))
    envelope = ET.parse(answer).getroot()
    body = envelope.find('{http://www.w3.org/2003/05/soap-envelope}Body')
    element = list(body)[0]
    service = SERVICES.get(element.tag[1:].split('}')[0])
    if service is None:
        failed += 1
        print('%s: %s is no answer of a service checked here' % (answer, element.tag))
        continue
    if service not in schemas:
        schemas[service] = service_schema(service)
    errors = list(schemas[service].iter_errors(element, namespaces=namespaces))
    if errors:
        failed += 1
        print('%s: %s' % (answer, errors[0].reason))
sys.exit(1 if failed else 0)
