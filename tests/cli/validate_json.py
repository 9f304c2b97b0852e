#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Validates tokenctl's JSON documents against docs/tokenctl.schema.json.

Usage: validate_json.py SCHEMA CASES

CASES holds one JSON object a line: {"case": NAME, "def": DEF, "document": DOCUMENT}. Each
document must match the schema's $defs[DEF] and the schema as a whole (which any tokenctl document
matches). Every mismatch is printed; the exit code is 1 when there was one.
"""
import json
import sys

import jsonschema


def main():
    schema_path, cases_path = sys.argv[1:3]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    whole = validator_class(schema)
    failures = 0
    with open(cases_path, encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            name, wanted = case["case"], case["def"]
            if wanted not in schema["$defs"]:
                print(f"{name}: the schema has no $defs/{wanted}")
                failures += 1
                continue
            one = dict(schema)
            one.pop("anyOf")
            one["$ref"] = "#/$defs/" + wanted
            for validator in (validator_class(one), whole):
                for error in validator.iter_errors(case["document"]):
                    where = "/".join(str(p) for p in error.absolute_path)
                    print(f"{name} ({wanted}) at '/{where}': {error.message}")
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
