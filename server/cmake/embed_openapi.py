#!/usr/bin/env python3
"""Writes the API description (api/openapi.yaml) as JSON into a C++ source file, so
that the server answers GET /api/openapi.json from its own binary, whatever its
working directory.

    embed_openapi.py <openapi.yaml> <output.cpp>

YAML timestamps stay texts (the document holds examples, not dates); anything JSON
cannot hold is an error, and so is a document that is not a JSON object.
"""
import json
import sys

try:
    import yaml
except ImportError:
    sys.exit("embed_openapi.py: PyYAML is needed (Debian: python3-yaml)")


class TextTimestamps(yaml.SafeLoader):
    """The safe loader without its timestamp resolver: 2025-03-14 stays a text."""


TextTimestamps.yaml_implicit_resolvers = {
    first: [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:timestamp"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}

DELIMITER = "vokt_api"


def main(source, target):
    with open(source, encoding="utf-8") as f:
        doc = yaml.load(f, Loader=TextTimestamps)
    if not isinstance(doc, dict):
        sys.exit(f"embed_openapi.py: {source} is not a mapping")
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    if f"){DELIMITER}\"" in text:
        sys.exit(f"embed_openapi.py: the document holds the literal's delimiter {DELIMITER}")
    out = (
        "// Generated from api/openapi.yaml by server/cmake/embed_openapi.py: edit the YAML.\n"
        '#include "handlers/openapi.h"\n\n'
        "namespace handlers {\n\n"
        f'const std::string_view kOpenAPIDocument = R"{DELIMITER}({text}){DELIMITER}";\n\n'
        "}  // namespace handlers\n"
    )
    with open(target, "w", encoding="utf-8") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
