#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's own Python, where python3-zeep is installed.
"""An ONVIF client's session with the ONVIF stand-in, spoken by python3-zeep.

    zeep_client.py WSDL_DIR PORT [CREDENTIALS]

zeep loads the analytics service description from WSDL_DIR (every schemaLocation, relative
or remote, is the file of the same base name there; nothing is fetched), binds both port
types to http://127.0.0.1:PORT/onvif/analytics over SOAP 1.2 and calls every operation as a
client would, on configuration "0" (video source 0, which holds the reference provider's
example rules). zeep parses each answer against the schemas itself, so an answer it cannot
read fails its check. With CREDENTIALS (a file of USER:PASSWORD lines, the service's own
form) every request carries zeep's WS-Security UsernameToken with a PasswordDigest of the
first user, and a request without one must be refused. Prints one line per check; exits 0
when all hold, 1 otherwise, 77 when zeep is not importable.
"""
import os
import sys
import traceback

try:
    import zeep
    from lxml import etree
    from zeep import xsd
    from zeep.exceptions import Fault
    from zeep.plugins import Plugin
    from zeep.transports import Transport
    from zeep.wsse.username import UsernameToken
except ImportError:
    sys.exit(77)

TAN = 'http://www.onvif.org/ver20/analytics/wsdl'
TT = 'http://www.onvif.org/ver10/schema'
TER = 'http://www.onvif.org/ver10/error'
TOKEN = '0'

wsdl_dir, port = sys.argv[1], int(sys.argv[2])
address = 'http://127.0.0.1:%d/onvif/analytics' % port
user = None
if len(sys.argv) > 3:
    with open(sys.argv[3], encoding='utf-8') as f:
        lines = [line.rstrip('\r\n') for line in f]
    entries = [line for line in lines if line and not line.startswith('#')]
    user, _, password = entries[0].partition(':')


class Offline(Transport):
    """Schemas from the folder, requests to the stand-in only."""

    def load(self, url):
        path = os.path.join(wsdl_dir, os.path.basename(url))
        if not os.path.isfile(path):
            raise IOError('%s is not in %s (nothing is fetched)' % (url, wsdl_dir))
        with open(path, 'rb') as f:
            return f.read()

    def post(self, url, *args, **kwargs):
        if url != address:
            raise IOError('refusing to post to %s' % url)
        return super().post(url, *args, **kwargs)


class LastAnswer(Plugin):
    """Keeps the envelope of the last answer, for its namespace declarations and for the
    report of a failed check."""
    envelope = None

    def ingress(self, envelope, http_headers, operation):
        self.envelope = envelope
        return envelope, http_headers


last = LastAnswer()


def new_client(anonymous=False):
    # zeep's token: a fresh nonce and its own Created form (+00:00, not Z) on every request.
    token = UsernameToken(user, password, use_digest=True) if user and not anonymous else None
    return zeep.Client(os.path.join(wsdl_dir, 'analytics.wsdl'),
                       transport=Offline(operation_timeout=30), plugins=[last], wsse=token)


client = new_client()
# zeep writes an xs:QName value as the text it is given and declares the prefixes it picks
# for elements (ns0, ns1) only where those elements are, so a Type="ns1:LineDetector" would
# sit outside the declaration of ns1. A prefix registered with the client is declared on the
# envelope: QName values use it, and it is none of the prefixes the service writes.
client.set_ns_prefix('sch', TT)
rules = client.create_service('{%s}RuleEngineBinding' % TAN, address)
analytics = client.create_service('{%s}AnalyticsEngineBinding' % TAN, address)
tt = client.type_factory(TT)
polyline = client.get_element('{%s}Polyline' % TT)


def answer_qname(text):
    """Resolves a QName of the last answer (zeep hands xs:QName values over as text) by the
    declarations of that answer; a prefix bound to two namespaces there stays unresolved."""
    prefix, _, local = text.rpartition(':')
    bound = set()
    for node in last.envelope.iter():
        uri = node.nsmap.get(prefix or None)
        if uri:
            bound.add(uri)
    return '{%s}%s' % (bound.pop(), local) if len(bound) == 1 else text


def line_rule(name, direction, types=tt, line_type='sch:LineDetector'):
    """A line detector rule built from the schema's types."""
    segments = polyline(Point=[{'x': -0.2, 'y': 0.1}, {'x': 0.2, 'y': 0.1}])
    return types.Config(Name=name, Type=line_type,
                        Parameters=types.ItemList(
                            SimpleItem=[{'Name': 'Direction', 'Value': direction}],
                            ElementItem=[{'Name': 'Segments',
                                          '_value_1': xsd.AnyObject(polyline, segments)}]))


def rule_named(name):
    found = [r for r in rules.GetRules(ConfigurationToken=TOKEN) if r.Name == name]
    return found[0] if found else None


def direction_of(rule):
    return {i.Name: i.Value for i in rule.Parameters.SimpleItem}.get('Direction')


failures = 0


def check(name, test):
    """Runs one check: test() returns the detail to print, or raises."""
    global failures
    last.envelope = None
    try:
        print('ok   %s: %s' % (name, test()))
    except Exception as error:  # any failure of zeep or of an assertion fails this check
        failures += 1
        detail = ''.join(traceback.format_exception_only(type(error), error)).strip()
        print('FAIL %s: %s' % (name, detail))
        if last.envelope is not None:
            print('     last answer: %s' % etree.tostring(last.envelope).decode())


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


def capabilities():
    c = analytics.GetServiceCapabilities()
    expect(c.RuleSupport is True and c.AnalyticsModuleSupport is True, repr(c))
    return 'RuleSupport and AnalyticsModuleSupport'


def supported_rules():
    s = rules.GetSupportedRules(ConfigurationToken=TOKEN)
    names = [answer_qname(d.Name) for d in s.RuleDescription]
    expect('{%s}LineDetector' % TT in names, names)
    line = [d for d in s.RuleDescription if answer_qname(d.Name) == '{%s}LineDetector' % TT][0]
    expect(line.Parameters is not None, 'LineDetector without Parameters')
    return ', '.join(names)


def rule_options():
    options = rules.GetRuleOptions(ConfigurationToken=TOKEN, RuleType='sch:LineDetector')
    expect(options, 'no options')
    types = {answer_qname(o.RuleType) for o in options if o.RuleType}
    expect(types <= {'{%s}LineDetector' % TT}, types)
    return '%d options of LineDetector' % len(options)


def seed_rules():
    names = [r.Name for r in rules.GetRules(ConfigurationToken=TOKEN)]
    expect('Entrance line' in names and 'Lobby' in names, names)
    return ', '.join(names)


def create():
    expect(rules.CreateRules(ConfigurationToken=TOKEN, Rule=[line_rule('Zeep line', 'Any')])
           is None, 'an answer with content')
    return 'accepted'


def created_shows():
    rule = rule_named('Zeep line')
    expect(rule is not None, 'not in GetRules')
    expect(answer_qname(rule.Type) == '{%s}LineDetector' % TT, rule.Type)
    expect(direction_of(rule) == 'Any', rule.Parameters)
    items = rule.Parameters.ElementItem
    expect(len(items) == 1 and items[0].Name == 'Segments', items)
    points = [(p.x, p.y) for p in items[0]._value_1.Point]
    expect(points == [(-0.2, 0.1), (0.2, 0.1)], points)
    return 'Direction Any, Segments %s' % points


def modify():
    rules.ModifyRules(ConfigurationToken=TOKEN, Rule=[line_rule('Zeep line', 'Left')])
    rule = rule_named('Zeep line')
    expect(rule is not None and direction_of(rule) == 'Left', rule)
    return 'the next GetRules says Direction Left'


def delete():
    rules.DeleteRules(ConfigurationToken=TOKEN, RuleName=['Zeep line'])
    expect(rule_named('Zeep line') is None, 'still in GetRules')
    expect(rule_named('Lobby') is not None, 'the example rule went too')
    return 'gone from the next GetRules'


def fault(call, code, *subcodes):
    try:
        call()
    except Fault as f:
        expect(f.code is not None and f.code.rpartition(':')[2] == code, f.code)
        got = [s.text for s in f.subcodes or []]
        want = ['{%s}%s' % (TER, s) for s in subcodes]
        expect(got == want, got)
        return '%s %s: %s' % (f.code, ' '.join(subcodes), f.message)
    raise AssertionError('no fault')


def no_token():
    service = new_client(anonymous=True).create_service('{%s}RuleEngineBinding' % TAN, address)
    return fault(lambda: service.GetRules(ConfigurationToken=TOKEN), 'Sender', 'NotAuthorized')


def unknown_configuration():
    return fault(lambda: rules.GetRules(ConfigurationToken='WS.ONVIF.Media.VideoAnalytics 7'),
                 'Sender', 'InvalidArgVal', 'NoConfig')


def existing_rule():
    return fault(lambda: rules.CreateRules(ConfigurationToken=TOKEN,
                                           Rule=[line_rule('Entrance line', 'Any')]),
                 'Sender', 'InvalidArgVal', 'RuleAlreadyExistent')


def undeclared_prefix():
    # What zeep sends when given the prefix it picks for the schema's elements: ns1 is
    # declared on Parameters only, and the service must not guess the Type's namespace.
    plain = new_client()
    service = plain.create_service('{%s}RuleEngineBinding' % TAN, address)
    rule = line_rule('Guessed', 'Any', plain.type_factory(TT), 'ns1:LineDetector')
    return fault(lambda: service.CreateRules(ConfigurationToken=TOKEN, Rule=[rule]),
                 'Sender', 'InvalidArgVal', 'InvalidRule')


def supported_modules():
    s = analytics.GetSupportedAnalyticsModules(ConfigurationToken=TOKEN)
    names = [answer_qname(d.Name) for d in s.AnalyticsModuleDescription]
    expect('{%s}CellMotionEngine' % TT in names, names)
    return ', '.join(names)


def modules():
    names = [m.Name for m in analytics.GetAnalyticsModules(ConfigurationToken=TOKEN)]
    expect('MotionEngine_1' in names, names)
    return ', '.join(names)


def module_changes():
    module = tt.Config(Name='Zeep objects', Type='sch:ObjectDetector', Parameters=tt.ItemList())
    analytics.CreateAnalyticsModules(ConfigurationToken='1', AnalyticsModule=[module])
    names = [m.Name for m in analytics.GetAnalyticsModules(ConfigurationToken='1')]
    expect('Zeep objects' in names, names)
    analytics.ModifyAnalyticsModules(ConfigurationToken='1', AnalyticsModule=[module])
    analytics.DeleteAnalyticsModules(ConfigurationToken='1', AnalyticsModuleName=['Zeep objects'])
    names = [m.Name for m in analytics.GetAnalyticsModules(ConfigurationToken='1')]
    expect('Zeep objects' not in names, names)
    return 'created, modified and deleted on configuration 1'


def module_options():
    options = analytics.GetAnalyticsModuleOptions(ConfigurationToken=TOKEN,
                                                  Type='sch:CellMotionEngine')
    return '%d options' % len(options or [])


def metadata():
    frames = analytics.GetSupportedMetadata(Type='sch:ObjectDetector')
    expect(frames and all(answer_qname(m.Type) == '{%s}ObjectDetector' % TT for m in frames),
           frames)
    expect(all(m.SampleFrame is not None for m in frames), 'a module without its sample frame')
    return '%d sample frames of ObjectDetector' % len(frames)


if user:
    check('a request without a UsernameToken', no_token)
check('GetServiceCapabilities', capabilities)
check('GetSupportedRules', supported_rules)
check('GetRuleOptions', rule_options)
check('GetRules', seed_rules)
check('CreateRules', create)
check('GetRules after CreateRules', created_shows)
check('ModifyRules', modify)
check('DeleteRules', delete)
check('unknown ConfigurationToken', unknown_configuration)
check('CreateRules of an existing name', existing_rule)
check('CreateRules with a Type prefix out of scope', undeclared_prefix)
check('GetSupportedAnalyticsModules', supported_modules)
check('GetAnalyticsModules', modules)
check('Create-, Modify- and DeleteAnalyticsModules', module_changes)
check('GetAnalyticsModuleOptions', module_options)
check('GetSupportedMetadata', metadata)
sys.exit(1 if failures else 0)
