"""The event display of `tavroacq view`: a web server (`server`) of one acquisition's events, with
what it follows while the run is written (`live`) and the pulse features it shows (`features`);
the page itself is in `static/`. Standard library and numpy only."""
