"""Each korva.zelk module's documented options against its argument spec (names,
types, elements, choices, defaults, required), and the role's defaults against
its argument_specs. Run with the Python of ansible-core and the folder the
collection is installed in (the one holding ansible_collections/)."""
import importlib
import os
import sys

import yaml

collections = sys.argv[1]
sys.path.insert(0, collections)
root = os.path.join(collections, 'ansible_collections', 'korva', 'zelk')

import ansible.module_utils.basic as basic  # noqa: E402

problems = []


class Captured(Exception):
    pass


class SpecOnly(object):
    """Stands in for AnsibleModule: keeps the argument spec and stops the module."""
    spec = None

    def __init__(self, argument_spec, **kwargs):
        SpecOnly.spec = argument_spec
        raise Captured()


def normalized(option):
    out = dict(type=option.get('type', 'str'), required=bool(option.get('required', False)))
    for key in ('elements', 'choices', 'default'):
        if option.get(key) is not None:
            out[key] = option[key]
    return out


def with_fragments(docs):
    """The module's options with those of the documentation fragments it names
    (korva.zelk.NAME is NAME's DOCUMENTATION, korva.zelk.NAME.PART its PART), as
    ansible-doc merges them."""
    options = dict(docs.get('options') or {})
    for fragment in docs.get('extends_documentation_fragment') or []:
        parts = fragment.split('.')
        if parts[:2] != ['korva', 'zelk'] or len(parts) not in (3, 4):
            problems.append('{0}: unknown documentation fragment {1}'.format(docs.get('module'), fragment))
            continue
        source = importlib.import_module('ansible_collections.korva.zelk.plugins.doc_fragments.' + parts[2])
        text = getattr(source.ModuleDocFragment, parts[3].upper() if len(parts) == 4 else 'DOCUMENTATION')
        for option, value in (yaml.safe_load(text).get('options') or {}).items():
            if option in options:
                problems.append('{0}: option {1} both in the module and in {2}'.format(
                    docs.get('module'), option, fragment))
            options[option] = value
    return options


modules = sorted(f[:-3] for f in os.listdir(os.path.join(root, 'plugins', 'modules')) if f.endswith('.py'))
if not modules:
    problems.append('no modules in ' + root)
basic.AnsibleModule = SpecOnly
for name in modules:
    module = importlib.import_module('ansible_collections.korva.zelk.plugins.modules.' + name)
    module.AnsibleModule = SpecOnly
    SpecOnly.spec = None
    sys.argv = [name]
    try:
        module.main()
    except Captured:
        pass
    if SpecOnly.spec is None:
        problems.append('{0}: main() made no AnsibleModule'.format(name))
        continue
    docs = yaml.safe_load(module.DOCUMENTATION)
    for part in ('EXAMPLES', 'RETURN'):
        yaml.safe_load(getattr(module, part))
    if docs.get('module') != name:
        problems.append('{0}: DOCUMENTATION names module {1!r}'.format(name, docs.get('module')))
    documented = with_fragments(docs)
    spec = SpecOnly.spec
    for option in sorted(set(documented) | set(spec)):
        if option not in documented:
            problems.append('{0}: option {1} is not documented'.format(name, option))
        elif option not in spec:
            problems.append('{0}: option {1} is documented but not taken'.format(name, option))
        elif normalized(documented[option]) != normalized(spec[option]):
            problems.append('{0}: option {1}: documented {2}, taken {3}'.format(
                name, option, normalized(documented[option]), normalized(spec[option])))

role = os.path.join(root, 'roles', 'site_release')
with open(os.path.join(role, 'defaults', 'main.yml')) as f:
    defaults = yaml.safe_load(f)
with open(os.path.join(role, 'meta', 'argument_specs.yml')) as f:
    options = yaml.safe_load(f)['argument_specs']['main']['options']
for option in sorted(set(defaults) | set(options)):
    if option not in options:
        problems.append('site_release: default {0} is not in argument_specs'.format(option))
    elif option not in defaults and not options[option].get('required'):
        problems.append('site_release: {0} has no default and is not required'.format(option))
    elif option in defaults and 'default' in options[option] and options[option]['default'] != defaults[option]:
        problems.append('site_release: {0}: default {1!r}, argument_specs says {2!r}'.format(
            option, defaults[option], options[option]['default']))

for p in problems:
    print('FAILED: ' + p, file=sys.stderr)
if problems:
    sys.exit(1)
print('docs: {0} modules and the role, options as documented'.format(len(modules)))
