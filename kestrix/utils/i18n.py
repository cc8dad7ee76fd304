"""Message catalogue of the host: texts for the user pass through ``gettext``.

This catalogue has no translations: a template comes back as it was given.
"""


def gettext(message):
    return message


_ = gettext
