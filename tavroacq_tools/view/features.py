"""The pulse features the event display shows and histograms, per channel of each event.

`features_of(acq, start, stop, pedestals)` is the display's one way to them: the dict of
`Acquisition.features` (arrays of shape (n, channels) per feature, plus "event" (n,)) for events
range(len)[start:stop], with the `settings` given (its other keywords: polarity, baseline, ...).
It raises what reading the events raises (a corrupt event, a record past the end of its file).
"""


def features_of(acq, start, stop, pedestals=False, settings=None):
    return acq.features(start, stop, library="np", pedestals=pedestals, **(settings or {}))
