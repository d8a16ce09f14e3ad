"""schemathesis hooks: generated requests held to the three rules of the API that
its description states in words because JSON Schema cannot (see the document's text):

- an integer is written as an integer literal: JSON Schema counts 2.0 as an integer,
  the server reads it as a number of the wrong type;
- a password holds at most 72 bytes of UTF-8, while maxLength counts characters;
- a text to be stored holds no NUL character, which the store may not keep (on
  PostgreSQL it cannot).

and two readings of schemathesis's that differ from the server's, whose "invalid
data accepted" reports are dropped (the run's summary counts them):

- a JSON body that is `null`, which the document says reads as `{}`, is taken for a
  missing body;
- in a form body, a list of texts travels as repeated fields, which schemathesis
  reads back as one value when it judges whether the sent form was invalid.
"""
import schemathesis

PASSWORD_KEYS = ("password", "new_password")
FORM_TYPES = ("application/x-www-form-urlencoded", "multipart/form-data")


def _integer_literals(value):
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, dict):
        return {k: _integer_literals(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_integer_literals(v) for v in value]
    return value


def _positive(case):
    meta = case.meta
    return meta is not None and meta.generation.mode.is_positive


def _has_text_list(case):
    body = case.operation.get_body_for_media_type(case.media_type) if case.media_type else None
    properties = (body.resolved_schema or {}).get("properties", {}) if body is not None else {}
    return any(isinstance(p, dict) and p.get("type") == "array" for p in properties.values())


@schemathesis.hook
def map_case(context, case):
    if _positive(case) and case.media_type and case.media_type.endswith("json"):
        case.body = _integer_literals(case.body)
    return case


def _has_nul(value):
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, dict):
        return any(_has_nul(k) or _has_nul(v) for k, v in value.items())
    if isinstance(value, list):
        return any(_has_nul(v) for v in value)
    return False


@schemathesis.hook
def filter_case(context, case):
    if not _positive(case) or not isinstance(case.body, dict):
        return True
    if _has_nul(case.body):
        return False
    return all(len(str(case.body.get(key, "")).encode("utf-8")) <= 72 for key in PASSWORD_KEYS)


@schemathesis.hook
def filter_failure(context, failure, case, response):
    if type(failure).__name__ != "AcceptedNegativeData":
        return True
    media = case.media_type or ""
    sent = response.request.body
    if media.endswith("json") and sent in (b"null", "null"):
        return False
    return not (media in FORM_TYPES and _has_text_list(case))
